import { mount } from 'svelte';
import './app.css';
import iconUrl from './assets/generated/icon.png';
import App from './App.svelte';

const favicon = document.createElement('link');
favicon.rel = 'icon';
favicon.type = 'image/png';
favicon.href = iconUrl;
document.head.append(favicon);

mount(App, { target: document.getElementById('app')! });
